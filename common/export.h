// Marks the classes that libgwlink.so exports; everything else stays hidden.
#pragma once
#define KESTREL_EXPORT __attribute__((visibility("default")))
