#include "ct-net/ca_bundle.hpp"

namespace ct::embedded {
std::string_view mozilla_roots();  // generated at configure time
}  // namespace ct::embedded

namespace ct::net {

std::string_view embedded_ca_bundle() { return ct::embedded::mozilla_roots(); }

}  // namespace ct::net
