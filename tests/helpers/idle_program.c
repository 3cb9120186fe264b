/* A program that does nothing until its standard input ends. The tests of
 * the process watch copy it under the name of a watched program, run it and
 * end it; reading its input (a pipe of the test's) keeps it from outliving a
 * test that dies, since the pipe closes with the test. */
#include <stdio.h>

int main(void) {
  while (getchar() != EOF) {
  }
  return 0;
}
