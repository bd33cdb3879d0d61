#pragma once

#include <string>

namespace ZYN::crashreport {

enum class SendResult { Sent, Rejected, Retry };

// https anywhere, plain http only to the loopback interface.
bool isAcceptableEndpoint(const std::string &endpoint);

// Posts one JSON event; the peer's certificate and host name are verified for https.
SendResult postEvent(const std::string &endpoint, const std::string &caFile, const std::string &publicKey,
                     const std::string &body);

// The user part of a DSN ("https://<key>@host/<project>").
std::string dsnPublicKey(const std::string &dsn);

} // namespace ZYN::crashreport
