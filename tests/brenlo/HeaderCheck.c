/* The public header as a C program sees it, linked against the library. */
#include "brenlo.h"

#include <stdio.h>

int main(void) {
  uint8_t frame[BRENLO_FRAME_SIZE] = {0};
  uint8_t answer[BRENLO_FRAME_SIZE];
  int failures = 0;
  frame[0] = 0x53;
  frame[1] = 0x39;
  frame[27] = 0x6C;
  frame[29] = 0x5A;
  if (crc(frame) != 0x44) ++failures;
  if (comm_open(NULL) != -1) ++failures;
  if (card_read(-1, answer) != 0) ++failures;
  if (card_write(-1, frame, 1) != 0) ++failures;
  if (comm_close(-1) != 0) ++failures;
  printf("%d passed, %d failed\n", 5 - failures, failures);
  return failures == 0 ? 0 : 1;
}
