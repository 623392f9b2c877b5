#pragma once

#include "Quandrel/core/net/EndpointUrl.h"

namespace quandrel {

// The parts of the endpoint URL that requests use. Pairing reads the same URL with the same parser, so what a
// pairing accepts is what the client will use.
using S3Endpoint = EndpointUrl;

} // namespace quandrel
