#include "fileio/secret.h"

#include <cstring>

namespace krv {

// explicit_bzero is a memset the compiler may not drop, at memset's speed (the signers wipe
// every buffer that held key material, several per RSA operation).
void wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace krv
