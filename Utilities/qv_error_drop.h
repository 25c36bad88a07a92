// Errors that a noexcept edge (a destructor, a guard, the last line of a callback or a task)
// drops on purpose still leave a record: a trace point, written whatever the groups' levels.
#pragma once

namespace QV {

// Records the exception being handled, under what the edge was doing ("releasing the agent of a
// frame"): its text, or that it was of no standard type. Call it inside the catch handler. Never
// throws; a record that cannot be written is given up.
void errorDropRecord(const char* doing) noexcept;

}  // namespace QV
