// SQL terms on a status column, written as comparisons rather than as an IN
// list of constants.
//
// SQLite evaluates `x IN (a, b, c)` with three or more constants by filling a
// temporary b-tree with the constants each time the statement runs (a list
// of one or two becomes comparisons); on the settle, requeue and cancel
// statements that was a measurable share of each execution. Each term below
// has the same truth value as the IN list it replaces for every status, NULL
// included (NULL both ways), so the statements select and write the same rows.
//
// Thread-safety: constants only.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_STATUS_TERMS_H_
#define MARNIVOLE_STORE_SQLITE_CORE_STATUS_TERMS_H_

// status NOT IN ('completed','failed','cancelled','dead-letter'): a lane
// message that is not settled.
#define MARNIVOLE_LANE_NOT_SETTLED_TERM \
  "(status<>'completed' AND status<>'failed' AND status<>'cancelled' AND status<>'dead-letter')"

// ?1 IN ('completed','failed','cancelled'): a status written by a status
// update that ends the message's claim.
#define MARNIVOLE_LANE_ENDS_CLAIM_TERM "(?1='completed' OR ?1='failed' OR ?1='cancelled')"

// status IN ('cancelled','failed','succeeded'): a run that has finished.
#define MARNIVOLE_RUN_FINISHED_TERM "(status='cancelled' OR status='failed' OR status='succeeded')"

#endif  // MARNIVOLE_STORE_SQLITE_CORE_STATUS_TERMS_H_
