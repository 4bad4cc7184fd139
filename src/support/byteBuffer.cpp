#include "support/byteBuffer.h"

// The two forms the program uses, compiled once.
template class byteBuffer<nullLock>;
template class byteBuffer<WEX_namespace::mutex>;
