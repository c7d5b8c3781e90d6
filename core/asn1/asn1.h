#pragma once
// The ASN.1 runtime in one include: heap, stream, identifiers, the type model,
// the primitive and constructed templates and the generic tree.
#include "core/asn1/constructed.h"
#include "core/asn1/heap.h"
#include "core/asn1/oid.h"
#include "core/asn1/primitive.h"
#include "core/asn1/stream.h"
#include "core/asn1/tree.h"
#include "core/asn1/type.h"
