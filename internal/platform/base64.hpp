#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vesperil::platform {

// RFC 4648 standard alphabet with "=" padding.
//
// The result keeps a few KiB of spare capacity beyond its size, so that a caller
// can wrap a large encoded body in a small JSON frame in place, without a second
// full-size buffer.
std::string Base64Encode(std::string_view bytes);

// The capacity a buffer of `size` bytes needs for Base64EncodeInPlace to encode it
// without reallocating, spare room for the JSON frame included.
std::size_t Base64InPlaceCapacity(std::size_t size);

// Replaces `data` by its encoding, with the spare room Base64Encode leaves. When
// the buffer already has Base64InPlaceCapacity, the encoding is written into it,
// so a multi-MiB body never exists twice; otherwise as Base64Encode.
void Base64EncodeInPlace(std::string& data);

// Standard alphabet, groups of four with the last one padded with "=". Carriage
// returns and line feeds are skipped wherever they are. Bits left over in a padded
// group need not be zero. On bad input the error reads
// "illegal base64 data at input byte N", N counted from 0 in `text` as given
// (skipped line breaks included), at the offsets Go's StdEncoding reports: peers
// written in Go produce and check the same texts.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vesperil::platform
