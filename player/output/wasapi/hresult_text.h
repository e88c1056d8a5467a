// A system answer in words, for the reasons the player shows: the code's name
// where it has one, its value, and what it means.
#pragma once

#include <windows.h>

#include <string>

namespace quenda::output::wasapi {

// "AUDCLNT_E_DEVICE_IN_USE (0x8889000A): the device is in use by another
// program". The audio client's codes are described here, since the system's
// message table does not know them; every other code in the system's words.
std::string describeHresult(HRESULT hr);

}  // namespace quenda::output::wasapi
