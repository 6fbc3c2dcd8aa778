#pragma once
// Writing a whole buffer to a descriptor, and reading one whole. The caller
// decides what a failure means: a console line is dropped, a file's content
// is a failure to report.
#include <cstddef>
#include <string_view>

// Writes every byte of `data` to `fd`, going on after partial writes and
// EINTR. Gives 0 once all is written, otherwise the errno of the write that
// failed (what was written before it stays written).
int write_all(int fd, std::string_view data);

// Reads exactly `size` bytes into `data`, going on after partial reads and
// EINTR. False at the end of the input or on an error before all came.
bool read_all(int fd, void* data, size_t size);
