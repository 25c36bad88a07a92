#include "qv_frame_stage.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(FrameStage);

}  // namespace QV
