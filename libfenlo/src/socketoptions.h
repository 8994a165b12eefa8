#pragma once

// Socket options set on sockets a library opened (platform/<name>/socketoptions.cpp).
namespace Fenlo {

// Sends small writes at once; false with errno set when the option cannot be set.
bool SetTcpNoDelay(int socket);

}  // namespace Fenlo
