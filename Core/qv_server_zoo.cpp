/*
 * Classifies model names by counting slashes; the empty name, which has none, is refused first.
 */
#include "qv_server_zoo.h"

#include <algorithm>

namespace QV {

int modelNameKindGet(const std::string& name) {
  if (name.empty())
    return -1;
  switch (std::count(name.begin(), name.end(), '/')) {
    case 0:
      return 0;
    case 2:
      return 1;
    default:
      return -1;
  }
}

}  // namespace QV
