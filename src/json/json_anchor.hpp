#pragma once
// The record engine: JSON reading and writing rules shared by every record.
