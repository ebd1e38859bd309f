#include <logging.h>
#include <util/serial_worker.h>

#include <utility>

SerialWorker::SerialWorker(std::string thread_name) : m_thread_name(std::move(thread_name)) {}

SerialWorker::~SerialWorker() { Stop(); }

void SerialWorker::Queue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(job));
    ++m_unfinished;
    if (!m_thread.joinable()) {
        m_stopping = false;
        m_thread =
            std::thread([this] { RunNamedThread(m_thread_name.c_str(), [this] { Run(); }); });
    }
    m_work_cv.notify_one();
}

void SerialWorker::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done_cv.wait(lock, [this] { return m_unfinished == 0; });
}

void SerialWorker::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_work_cv.notify_one();
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void SerialWorker::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        --m_unfinished;
        m_done_cv.notify_all();
    }
}
