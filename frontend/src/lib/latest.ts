// Newest request wins: each operation keeps one counter; a reply counts only while no newer
// request of the same operation has started.
export class Latest {
  private seq = 0;
  // Starts a request; the returned function tells whether it is still the newest.
  begin(): () => boolean {
    const mine = ++this.seq;
    return () => mine === this.seq;
  }
  // Drops every request started so far.
  cancel(): void {
    this.seq++;
  }
}
