// Values with a text form for logs and messages.

#ifndef TARNVALE_MW_TRAITS_PRINTABLE_H
#define TARNVALE_MW_TRAITS_PRINTABLE_H

#include <string>

namespace Traits {

class IPrintable {
public:
    virtual ~IPrintable() = default;

    virtual std::string Format() const = 0;
};

}  // namespace Traits

#endif  // TARNVALE_MW_TRAITS_PRINTABLE_H
