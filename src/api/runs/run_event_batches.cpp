#include "api/runs/run_event_batches.h"

#include <algorithm>

namespace marnivole {

DatabaseResult<std::vector<ServerRunEvent>> RunEventBatches::next(DatabaseStore& store) {
  if (left_ == 0) return std::vector<ServerRunEvent>();
  auto batch = store.run(store_op::ListServerRunEventBatch{.run_id = run_id_,
                                                           .after_seq = after_seq_,
                                                           .limit = std::min(left_, kRunEventBatchEvents),
                                                           .max_bytes = kRunEventBatchBytes});
  if (batch) advance(*batch);
  return batch;
}

DatabaseResult<std::vector<RunEventFields>> RunEventBatches::next_fields(DatabaseStore& store,
                                                                         const RunEventFieldRead& read) {
  if (left_ == 0) return std::vector<RunEventFields>();
  auto batch = store.run(store_op::ListServerRunEventFieldBatch{.run_id = run_id_,
                                                                .after_seq = after_seq_,
                                                                .limit = std::min(left_, kRunEventBatchEvents),
                                                                .max_bytes = kRunEventBatchBytes,
                                                                .event_type = std::string(read.event_type),
                                                                .fields = *read.fields});
  if (batch) advance(*batch);
  return batch;
}

}  // namespace marnivole
