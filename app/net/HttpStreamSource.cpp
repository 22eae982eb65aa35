/*
 * Defines the defaulted virtual destructor of the abstract stream source, out of line.
 */
#include "net/HttpStreamSource.h"

namespace mv {

HttpStreamSource::~HttpStreamSource() = default;

} // namespace mv
