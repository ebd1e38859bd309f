#include <logging.h>
#include <util/serial_worker.h>

#include <utility>

SerialWorker::SerialWorker(std::string thread_name) : m_thread_name(std::move(thread_name)) {}

SerialWorker::~SerialWorker() { Stop(); }

void SerialWorker::Queue(std::function<void()> job) {
    LOCK(m_mutex);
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
    WAIT_LOCK(m_mutex, lock);
    // The count read here, where the analysis sees the lock.
    while (m_unfinished != 0) m_done_cv.wait(lock);
}

void SerialWorker::Stop() {
    std::thread thread;
    {
        LOCK(m_mutex);
        m_stopping = true;
        m_work_cv.notify_one();
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void SerialWorker::Run() {
    WAIT_LOCK(m_mutex, lock);
    for (;;) {
        m_work_cv.wait(lock, [this]() REQUIRES(m_mutex) { return m_stopping || !m_queue.empty(); });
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
