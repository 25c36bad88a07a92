/*
 * Keeps a nesting count per thread, so leaving a scope does not clear a mark set before it.
 */
#include "qv_core_thread_marks.h"

namespace QV {

namespace {
thread_local int t_markCount = 0;
}  // namespace

void coreThreadMark() { ++t_markCount; }

bool coreThreadIsMarked() { return t_markCount > 0; }

CoreForeignThreadScope::CoreForeignThreadScope() { ++t_markCount; }

CoreForeignThreadScope::~CoreForeignThreadScope() { --t_markCount; }

}  // namespace QV
