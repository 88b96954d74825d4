// Stands in for the Minecraft client in launch tests. It writes "fake-client.txt" in its
// working folder: every argument, one per line, then "cwd=<working folder>" and
// "owner=<VANTREL_GAME_OWNER>". Then the system property "fake.mode" decides:
//   exit:N       exits with status N;
//   kill-self    sends SIGKILL to itself;
//   ignore-term  ignores SIGTERM and sleeps;
//   anything else (or none) sleeps until it is ended.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

public class FakeClient {
  public static void main(String[] args) throws Exception {
    String mode = System.getProperty("fake.mode", "sleep");
    // Before the record is written: once it is there, a test may send the signal.
    if (mode.equals("ignore-term")) sun.misc.Signal.handle(new sun.misc.Signal("TERM"), signal -> {});
    StringBuilder record = new StringBuilder();
    for (String arg : args) record.append(arg).append('\n');
    String cwd = System.getProperty("user.dir");
    record.append("cwd=").append(cwd).append('\n');
    record.append("owner=").append(System.getenv("VANTREL_GAME_OWNER")).append('\n');
    // Written whole under another name first, so a reader never sees half of it.
    Path part = Paths.get(cwd, "fake-client.part");
    Files.write(part, record.toString().getBytes(StandardCharsets.UTF_8));
    Files.move(part, Paths.get(cwd, "fake-client.txt"), StandardCopyOption.ATOMIC_MOVE);

    if (mode.startsWith("exit:")) {
      System.exit(Integer.parseInt(mode.substring(5)));
    } else if (mode.equals("kill-self")) {
      new ProcessBuilder("kill", "-KILL", Long.toString(ProcessHandle.current().pid())).inheritIO().start().waitFor();
    }
    while (true) Thread.sleep(60000);
  }
}
