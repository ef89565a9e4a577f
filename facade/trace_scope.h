// TraceScope writes a function's entry line when it is made and its exit line
// when it goes out of scope, with the result when one was given to Return.
#pragma once

#include "tracer.h"

class TraceScope {
 public:
  TraceScope(const char *source, const char *function) : source_(source), function_(function) {
    TraceEnter(source_, function_);
  }
  ~TraceScope() {
    if (has_result_) {
      TraceExitResult(source_, function_, result_);
    } else {
      TraceExit(source_, function_);
    }
  }
  TraceScope(const TraceScope &) = delete;
  TraceScope &operator=(const TraceScope &) = delete;

  // Return records result for the exit line and hands it back: `return trace.Return(x);`.
  int Return(int result) {
    result_ = result;
    has_result_ = true;
    return result;
  }

  // Note writes "!function key value" under this scope.
  void Note(const char *key, const char *value) const { TraceNote(source_, function_, key, value); }

 private:
  const char *source_;
  const char *function_;
  int result_ = 0;
  bool has_result_ = false;
};
