// Picking one model of a server's zoo by its attributes: the query record and the matcher behind
// the client module's find_model and the query constructors of its model sessions.
#pragma once

#include <cstdint>
#include <string>

#include "qv_client.h"

namespace QV {

// What a caller asks of a model. Empty texts and Dont_care ask nothing.
struct ModelQuery {
  // Values outside the three are kept as given: the text form shows the Dont_care word for them
  // and the matcher reads every value but Yes and Dont_care as No.
  enum class TriState : int32_t { Yes = 0, No = 1, Dont_care = 2 };

  std::string model_name;
  std::string device_type;
  std::string runtime_agent;
  TriState model_quantized = TriState::Dont_care;
  TriState model_pruned = TriState::Dont_care;

  // "ModelQuery: {'model_name': '...', ..., 'model_pruned': '<word>'}"; also the end of the
  // sessions' "no model found" error.
  std::string textGet() const;
};

// "Yes" for 0, "No" for 1, "Don`t Care" for every other value.
const char* triStateWordGet(ModelQuery::TriState value);

// The first model of the server's list (in the server's order) that matches every criterion of
// the query, or the default record (empty name) when none does. Names and texts compare without
// regard to case; the model name is a substring test, device type and runtime agent compare
// whole; "pruned" is looked for in the name as written. A model whose parameters cannot be read
// (one of another JSON kind) is skipped. Never throws: an unreachable server or an error reply
// give the default record as well.
ModelInfo modelFind(const std::string& serverUrl, const ModelQuery& query);

}  // namespace QV
