#include <util/datadir.h>
#include <util/notify_worker.h>

void NotifyCommandWorker::Queue(std::string command_template, Placeholders placeholders) {
    m_worker.Queue(
        [command_template = std::move(command_template), placeholders = std::move(placeholders)] {
            RunNotifyCommand(command_template, placeholders);
        });
}
