#pragma once

// The file calls of the point storage: open, pread, pwrite, fsync, fstat and statvfs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
