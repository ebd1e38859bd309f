// The exception family of the extension-block library. Every exception
// carries the name of the function that threw it; what() is that name, ": "
// and the message. Messages with "{}" are formatted by the thrower first
// (FormatPrintable), so an exception only holds plain text.

#ifndef TARNVALE_MW_EXCEPTIONS_TARNVEXCEPTION_H
#define TARNVALE_MW_EXCEPTIONS_TARNVEXCEPTION_H

#include <stdexcept>
#include <string>

class TARNVException : public std::runtime_error {
public:
    TARNVException(const std::string& type, const std::string& message,
                   const std::string& function);
    ~TARNVException() override;

    const char* what() const noexcept override { return m_fullText.c_str(); }

    const std::string& GetType() const { return m_type; }
    const std::string& GetMessage() const { return m_message; }
    const std::string& GetFunction() const { return m_function; }

private:
    std::string m_type;
    std::string m_message;
    std::string m_function;
    std::string m_fullText;
};

// Refusals of the curve library (commitments, keys, signatures, proofs).
class CryptoException : public TARNVException {
public:
    CryptoException(const std::string& message, const std::string& function)
        : TARNVException("CryptoException", message, function) {}
};

// File and directory failures of the extension-block state.
class FileException : public TARNVException {
public:
    FileException(const std::string& message, const std::string& function)
        : TARNVException("FileException", message, function) {}
};

// A lookup that found nothing, such as a missing MMR leaf.
class NotFoundException : public TARNVException {
public:
    NotFoundException(const std::string& message, const std::string& function)
        : TARNVException("NotFoundException", message, function) {}
};

// The transaction builder's amounts do not balance.
class InsufficientFundsException : public TARNVException {
public:
    InsufficientFundsException(const std::string& message, const std::string& function)
        : TARNVException("InsufficientFundsException", message, function) {}
};

#endif  // TARNVALE_MW_EXCEPTIONS_TARNVEXCEPTION_H
