#include "qel-core/async/task.hpp"

namespace qel::core::detail {

Error task_exception_error(std::exception_ptr e, bool aborted) {
  if (aborted) return Error::typed(TaskAborted{}, "the task was aborted");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::typed(TaskFailed{}, x.what());
  } catch (...) {
    return Error::typed(TaskFailed{}, "the task threw an unknown exception");
  }
}

}  // namespace qel::core::detail
