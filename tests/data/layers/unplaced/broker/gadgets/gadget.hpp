#pragma once
// A folder nobody gave a place.
