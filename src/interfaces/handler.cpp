#include <interfaces/handler.h>

#include <utility>

namespace interfaces {
namespace {

class HandlerImpl : public Handler {
public:
    explicit HandlerImpl(boost::signals2::connection connection)
        : m_connection(std::move(connection)) {}
    void Disconnect() override { m_connection.disconnect(); }

private:
    boost::signals2::scoped_connection m_connection;
};

class CleanupHandler : public Handler {
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup(std::move(cleanup)) {}
    ~CleanupHandler() override {
        if (m_cleanup) m_cleanup();
    }
    void Disconnect() override {
        if (!m_cleanup) return;
        // Cleared first, so a cleanup that throws is still not run again.
        std::function<void()> cleanup = std::move(m_cleanup);
        m_cleanup = nullptr;
        cleanup();
    }

private:
    std::function<void()> m_cleanup;
};

}  // namespace

std::unique_ptr<Handler> NewConnectionHandler(boost::signals2::connection connection) {
    return std::make_unique<HandlerImpl>(std::move(connection));
}

std::unique_ptr<Handler> NewCleanupHandler(std::function<void()> cleanup) {
    return std::make_unique<CleanupHandler>(std::move(cleanup));
}

}  // namespace interfaces
