// MD5 for request signatures.
#pragma once

#include <string>
#include <string_view>

namespace web_client {

// Upper-case hexadecimal MD5 of the bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace web_client
