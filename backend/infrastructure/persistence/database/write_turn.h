#pragma once

namespace vellumor::persistence {

// The turn of this process's own writes to its database files. The writer
// takes it for each group of commands it runs, a thread that writes
// directly beside it (the AI traces and sessions of a digest) for its
// transaction, and the checkpointer for a truncation. They would
// otherwise meet on the file's lock, where the loser sleeps and polls
// (up to 2 ms a pause) while the other's commit lands: with digests side by
// side that was several milliseconds of sleep per digest on the writer,
// which every waiting save and digest then waited for in turn. A thread
// waiting here is woken as soon as the turn is handed back. The other
// process's writes still meet this one's on the file's lock.
//
// A thread that holds the turn takes it again at once (the writer recording
// a trace inside a group). It must not wait for the writer while it holds
// the turn: the writer would wait for the turn in its next group.
class WriteTurn {
 public:
  WriteTurn();
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn();

  // Whether the calling thread holds the turn.
  static bool held_by_this_thread();

 private:
  bool took_ = false;
};

}  // namespace vellumor::persistence
