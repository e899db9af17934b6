/* The public header must stay valid C, with the record layouts it pins. */
#include "audiotap.h"

SCKIT_STATIC_ASSERT(sizeof(bool) == 1, "bool fields of SckitCaptureConfig are one byte");
