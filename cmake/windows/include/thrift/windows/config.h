// Thrift's Windows part of the configuration: nothing beyond thrift/config.h
// (the library uses Thrift's memory transport and binary protocol only).
#ifndef TARVO_THRIFT_WINDOWS_CONFIG_H
#define TARVO_THRIFT_WINDOWS_CONFIG_H
#endif  // TARVO_THRIFT_WINDOWS_CONFIG_H
