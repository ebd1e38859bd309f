// Random operations on the memory pool over a real coins stack, chosen by
// the input's bytes: additions over both layers, removals, prioritisation,
// connected blocks with conflicts and extension-block kernels, disconnected
// blocks whose transactions come back, expiry and trimming. The
// consistency check runs after every operation at threshold 1, so any
// bookkeeping the operations leave wrong stops the target.
#include <lib/pool_driver.h>
#include <scheduler.h>
#include <util/scratch_dir.h>
#include <validationinterface.h>

#include <cstdint>
#include <cstring>

namespace {

// The bytes as choices, two at a time; zeros once they run out.
class ByteChoices {
public:
    ByteChoices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t operator()(uint64_t range) {
        uint16_t v = 0;
        if (m_pos < m_size) v = m_data[m_pos++];
        if (m_pos < m_size) v = static_cast<uint16_t>(v << 8 | m_data[m_pos++]);
        return v % range;
    }
    bool Exhausted() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir* dir = new ScratchDir();
    static CScheduler* scheduler = [] {
        auto* s = new CScheduler();
        GlobalMainSignals().AttachScheduler(*s);
        return s;
    }();
    (void)scheduler;

    auto choices = std::make_shared<ByteChoices>(data, size);
    {
        pooldriver::PoolDriver driver(dir->Path(),
                                      [choices](uint64_t range) { return (*choices)(range); });
        for (int steps = 0; steps < 2000 && !choices->Exhausted(); ++steps) driver.Step();
    }
    // Removal signals queue without a scheduler thread; drop them.
    GlobalMainSignals().DrainCallbackQueue();
    return 0;
}
