// Step-by-step trace of the facade's module set-up. Tracing is on only when
// the log file "PYLON_CRYPTO.log" exists in the current directory or in /tmp
// when TraceStart runs; every other function writes nothing while it is off.
#pragma once

// TraceStart opens the trace log and writes the two header lines. A null
// label prints as "unknown". Without a base name the log is used only if it
// already exists; with one, "<base>.log" (else "/tmp/<base>.log") is created.
// A log that is not a regular file (a FIFO, a device, a symbolic link) or
// does not open leaves tracing off: nothing is written anywhere.
void TraceStart(const char *label, const char *base);

// TraceIsOn tells whether a trace stream is open.
bool TraceIsOn();

// TraceEnter writes an entry line ">function" and indents what follows.
void TraceEnter(const char *source, const char *function);

// TraceExit undoes one indentation level and writes an exit line "<function".
void TraceExit(const char *source, const char *function);

// TraceExitResult is TraceExit with the int result appended as " (result)".
void TraceExitResult(const char *source, const char *function, int result);

// TraceNote writes "!function key value" at the current indentation.
void TraceNote(const char *source, const char *function, const char *key, const char *value);

// TraceStop writes the closing lines and closes the log.
void TraceStop();
