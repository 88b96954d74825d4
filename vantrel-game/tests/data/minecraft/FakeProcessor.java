// Stands in for a loader processor of a Forge installer. Arguments come in pairs
// ("--output PATH", "--note TEXT", ...), plus the flags "--fail" and "--flood":
//   --output PATH  writes every argument it got, one per line, to PATH (folders made);
//   --fail         writes two lines on standard error and exits with status 1 first;
//   --flood        writes 1 MiB on standard output and on standard error first.
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

public class FakeProcessor {
  public static void main(String[] args) throws IOException {
    String output = null;
    boolean fail = false;
    boolean flood = false;
    for (int i = 0; i < args.length; ++i) {
      if (args[i].equals("--fail")) {
        fail = true;
      } else if (args[i].equals("--flood")) {
        flood = true;
      } else if (args[i].equals("--output") && i + 1 < args.length) {
        output = args[++i];
      }
    }
    if (flood) {
      char[] block = new char[1024 * 1024];
      Arrays.fill(block, 'f');
      String text = new String(block);
      System.out.print(text);
      System.out.flush();
      System.err.print(text);
      System.err.println();
      System.err.flush();
    }
    if (fail) {
      System.err.println("Processing the client jar");
      System.err.println("The patch does not fit this jar");
      System.exit(1);
    }
    if (output != null) {
      Path path = Paths.get(output);
      if (path.getParent() != null) Files.createDirectories(path.getParent());
      Files.write(path, String.join("\n", args).getBytes(StandardCharsets.UTF_8));
    }
  }
}
