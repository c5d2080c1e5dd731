// CRC-16 with polynomial 0x1021, most significant bit first, no reflection and no
// final XOR (CRC-16/XMODEM when started from 0), as the pub/sub datagrams and the
// reliable-UDP transport carry it.
// A free function over constant tables: any thread may call it.
#pragma once

// CRC of `length` bytes continued from `crc` (callers start from 0).
unsigned short crc_16(const char* data, unsigned long length, unsigned short crc);
