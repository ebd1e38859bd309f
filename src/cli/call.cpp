#include <cli/call.h>
#include <rpc/client.h>
#include <rpc/request.h>
#include <util/url.h>

#include <stdexcept>

ClientCall MakeClientCall(const std::vector<std::string>& args, bool named) {
    if (args.empty()) throw std::runtime_error("too few parameters (need at least command)");
    ClientCall call;
    call.method = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    call.params = named ? ConvertNamedRpcParameters(call.method, rest)
                        : ConvertRpcParameters(call.method, rest);
    return call;
}

std::string CallBody(const ClientCall& call) {
    return MakeRpcRequestObject(call.method, call.params, UniValue(1)).write();
}

std::string EndpointPath(const std::optional<std::string>& wallet) {
    return wallet ? "/wallet/" + EncodeUrlComponent(*wallet) : "/";
}

bool ReadBoundedLine(std::istream& in, std::string& line, size_t max) {
    line.clear();
    bool any = false;
    std::streambuf* const buf = in.rdbuf();
    for (;;) {
        const std::streambuf::int_type c = buf->sbumpc();
        if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        const char ch = std::streambuf::traits_type::to_char_type(c);
        if (ch == '\n') return true;
        if (line.size() == max) {
            throw std::runtime_error("a line on standard input is longer than " +
                                     std::to_string(max) + " bytes");
        }
        line.push_back(ch);
    }
}
