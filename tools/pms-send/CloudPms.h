// pms-send --room-key: the cloud PMS's key request over HTTPS with Basic
// authorization, from flags or a JSON file; prints the answer.
#pragma once

// argv after "--room-key"; the exit status (0: 201 with responseCode OK, 1: any other answer or none, 2: usage).
int RunCloudPms(int argc, char** argv);
