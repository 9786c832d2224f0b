// The device the host backend presents, and how many threads run it.
//
// Launch shapes that follow the multiprocessor count (the V-cycle's threads
// per row, the placement search's chunk count) change which operations a
// result is made of, so the host backend reports a fixed count rather than
// the machine's cores: the same inputs give the same bits on a laptop and
// on a workstation. The worker threads that run a launch's blocks change no
// bit and follow the cores the process may use.
//
// Two environment variables override the defaults, for experiments:
//   COILFIELD_HOST_MULTIPROCESSORS  the reported multiprocessor count
//   COILFIELD_HOST_WORKERS          the worker threads per launch
// A value that is not an integer from 1 to kMaxOverride is ignored.
#pragma once

namespace simt {

// The multiprocessor count of a common data-centre GPU of compute capability 8.0.
constexpr int kVirtualMultiprocessors = 108;
constexpr int kMaxOverride = 4096;

// The multiprocessor count the device reports unless a test changes it.
int default_multiprocessor_count();

// The worker threads a launch uses unless a test changes it.
int default_worker_count();

}  // namespace simt
