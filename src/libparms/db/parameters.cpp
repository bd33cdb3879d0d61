/*
 * Defines the default number of parallel upload-session jobs, three.
 */
#include "libparms/db/parameters.h"

namespace ZYN {

const int Parameters::_uploadSessionParallelJobsDefault = 3;

} // namespace ZYN
