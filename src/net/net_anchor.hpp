#pragma once
// Networking shared by the service client and the program.
