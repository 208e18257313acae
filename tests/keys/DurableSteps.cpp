/*
 * Routes every AtomicFile and SecureErase step through one DurableSteps object, so a test can
 * count, fail or crash them in a single numbered sequence. The constructor installs both hooks and
 * makes itself the active instance. The destructor clears the AtomicFile hook and puts back the
 * previous erase hook.
 */
#include "DurableSteps.h"

namespace keys_test {

namespace {

using Step = dorvex::core::AtomicFile::Step;

// SecureErase's hook is a plain function pointer that captures nothing, so eraseHook reaches the
// instance through this static.
DurableSteps*& active()
{
    static DurableSteps* steps = nullptr;
    return steps;
}

}  // namespace

DurableSteps::DurableSteps(int crashAt) : crashAt_(crashAt)
{
    active() = this;
    previousEraseHook_ = dorvex::core::SecureErase::stepHook;
    dorvex::core::SecureErase::stepHook = &DurableSteps::eraseHook;
    dorvex::core::AtomicFile::setStepHook([this](Step step, const QString& path, int) {
        // A read is no change: it cannot be crashed at, only failed.
        if (step == Step::Open || step == Step::Read)
            return !failIf || !failIf({false, static_cast<int>(step), path, false});
        return allow({false, static_cast<int>(step), path, false});
    });
}

DurableSteps::~DurableSteps()
{
    dorvex::core::AtomicFile::setStepHook({});
    dorvex::core::SecureErase::stepHook = previousEraseHook_;
    active() = nullptr;
}

bool DurableSteps::eraseHook(dorvex::core::SecureErase::Step step)
{
    return active() == nullptr || active()->allow({true, static_cast<int>(step), QString(), false});
}

bool DurableSteps::allow(Event event)
{
    ++steps_;
    // Once steps_ reaches crashAt_, every later changing step fails too. For crashAt_ 3, steps 1
    // and 2 pass and steps 3 onward fail. Only the first failing step is written to crashedAt_.
    if (crashAt_ > 0 && steps_ >= crashAt_) {
        if (!crashed_)
            crashedAt_ = QStringLiteral("%1 step %2 %3")
                             .arg(event.erase ? QStringLiteral("erase") : QStringLiteral("file"))
                             .arg(event.kind)
                             .arg(event.path);
        crashed_ = true;
        event.failed = true;
    } else if (failIf && failIf(event)) {
        event.failed = true;
    }
    // Failed events are recorded as well, so events() keeps the full order.
    events_.push_back(event);
    return !event.failed;
}

}  // namespace keys_test
