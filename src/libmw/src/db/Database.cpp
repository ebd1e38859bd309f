/*
 * Removes keys under a one-character prefix, adding the erasures to the open batch if there is one
 * and otherwise committing a separate batch for each key.
 */
#include <mw/db/Database.h>

void Database::Delete(char prefix, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        const std::string full_key = prefix + key;
        if (m_batch) {
            m_batch->Erase(full_key);
            auto it = m_pending.find(full_key);
            if (it != m_pending.end() && !it->second.empty()) it->second.pop_back();
        } else {
            std::unique_ptr<mw::DBBatch> batch = m_db->CreateBatch();
            batch->Erase(full_key);
            batch->Commit();
        }
    }
}
