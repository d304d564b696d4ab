// The addon's own std::string. libstdc++ declares its members extern
// templates, so the other files call them out of line; here they get their
// definitions inside the addon, and exports.map keeps those local. Otherwise
// the calls go to the first definition in the process, and some Node.js
// builds (official armv7l 18) export copies without unwind tables: a
// std::bad_alloc thrown while a string grows would end the process there.
#include <string>

template class std::basic_string<char>;
