// Threads on which the core system must not be torn down: the system's own workers (the
// teardown joins them) and plug-in threads while they run host callbacks (the teardown unloads
// their code). Dropping the last CoreSystem reference on a marked thread hands the teardown to a
// thread of its own.
#pragma once

namespace QV {

// Marks the calling thread for the rest of its life; for threads the core system owns. Every
// thread that the teardown waits for must be marked: CoreSystem::instance raises on a marked
// thread while a teardown runs, where an unmarked one would wait for it.
void coreThreadMark();

// Whether the calling thread is marked now.
bool coreThreadIsMarked();

// Marks the calling thread for a scope; for host code that plug-in threads run.
class CoreForeignThreadScope {
 public:
  CoreForeignThreadScope();
  ~CoreForeignThreadScope();
  CoreForeignThreadScope(const CoreForeignThreadScope&) = delete;
  CoreForeignThreadScope& operator=(const CoreForeignThreadScope&) = delete;
};

}  // namespace QV
