// The points of one frame's way through a server and a client, which the serving benchmark's
// stage table reads from the trace files: the trace group FrameStage, each point a record without
// a message at the level Detailed, so that a point costs one comparison while the group is off.
// A point names the moment a stage ends (QV_FRAME_STAGE("serverFrameRead"): the frame has been
// read whole); the benchmark lays the points of both processes on the one steady clock.
#pragma once

#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(FrameStage);

}  // namespace QV

#define QV_FRAME_STAGE(point)                                                                        \
  do {                                                                                               \
    if (::QVTrace::traceLevelReaches(::QV::QV_TRACE_GROUP_VAR(FrameStage), ::QVTrace::TraceLevel::Detailed)) \
      ::QVTrace::tracePointWrite("FrameStage::" point, ::QVTrace::TraceLevel::Detailed);                  \
  } while (0)
