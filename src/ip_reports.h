// The report mode: `block <ip> <description>` and `unblock <ip>` posted to the management
// server as forms through the request frame.
#pragma once

#include <string>

#include "server_api.h"

// Percent-encodes every byte except ASCII letters, digits and - _ . ! ~ * ' ( ).
std::string percentEncode(const std::string& value);

// key=value pairs in parameter order joined by "&", values percent-encoded.
std::string buildFormBody(const Params& params);

// Posts params as a form; returns the response only for status 200, logging every other
// outcome at ERROR. With debug set, first lists the request at DEBUG with the token masked.
RequestResult apiRequest(const std::string& server, const std::string& token,
                         const std::string& path, Params params, bool debug);

// Reports a blocked IP with its description; true when the server took it (status 200).
bool blockIp(const std::string& server, const std::string& token, const std::string& ip,
             const std::string& description, bool debug);

// Reports an unblocked IP; true when the server took it (status 200).
bool unblockIp(const std::string& server, const std::string& token, const std::string& ip,
               bool debug);
