#pragma once
// Marks a function or object that libvesk exports (everything else is built
// hidden); list it in the folder's exports.txt as well.
#ifndef VESK_EXPORT
#define VESK_EXPORT __attribute__((visibility("default")))
#endif
