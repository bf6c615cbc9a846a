/*
 * Gives records a shared destructor and a fixed placeholder trace for those without their own.
 */
#include "avconduit/mediasox/marshallable.h"

namespace rvtransfer {
namespace mediaSox {

Marshallable::~Marshallable() = default;

std::ostream& Marshallable::trace(std::ostream& os) const {
    return os << "trace Marshallable [ not immplement ]";
}

}  // namespace mediaSox
}  // namespace rvtransfer
