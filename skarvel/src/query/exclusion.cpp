/*
 * Instantiates Exclusion for one boxed scorer and for a list of them.
 */
#include "skarvel/src/query/exclusion.h"

#include "skarvel/src/query/exclusion_impl.h"

namespace skarvel {

template class Exclusion<std::unique_ptr<Scorer>>;
template class Exclusion<std::vector<std::unique_ptr<Scorer>>>;

}  // namespace skarvel
