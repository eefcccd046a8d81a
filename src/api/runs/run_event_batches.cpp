#include "api/runs/run_event_batches.h"

#include <algorithm>

namespace marnivole {

DatabaseResult<std::vector<ServerRunEvent>> RunEventBatches::next(DatabaseStore& store) {
  if (left_ == 0) return std::vector<ServerRunEvent>();
  auto batch = store.run(store_op::ListServerRunEventBatch{.run_id = run_id_,
                                                           .after_seq = after_seq_,
                                                           .limit = std::min(left_, kRunEventBatchEvents),
                                                           .max_bytes = kRunEventBatchBytes});
  if (batch && !batch->empty()) {
    after_seq_ = batch->back().seq;
    left_ -= batch->size();
  }
  return batch;
}

}  // namespace marnivole
