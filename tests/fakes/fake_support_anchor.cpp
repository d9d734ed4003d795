// Anchor so the fakes library is never empty.
namespace atb_test_fakes {
int anchor() {
  return 0;
}
}  // namespace atb_test_fakes
