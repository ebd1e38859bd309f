#include <logging.h>
#include <util/datadir.h>
#include <util/notify_worker.h>

NotifyCommandWorker::NotifyCommandWorker(std::string thread_name)
    : m_thread_name(std::move(thread_name)) {}

NotifyCommandWorker::~NotifyCommandWorker() { Stop(); }

void NotifyCommandWorker::Queue(std::string command_template, Placeholders placeholders) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.emplace_back(std::move(command_template), std::move(placeholders));
    if (!m_thread.joinable()) {
        m_stopping = false;
        m_thread =
            std::thread([this] { RunNamedThread(m_thread_name.c_str(), [this] { Run(); }); });
    }
    m_cv.notify_one();
}

void NotifyCommandWorker::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_cv.notify_one();
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void NotifyCommandWorker::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;
        auto [command_template, placeholders] = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        RunNotifyCommand(command_template, placeholders);
        lock.lock();
    }
}
